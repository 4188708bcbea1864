-- Rows of the sample catalogue's tables (catalogue.yaml), Snowflake dialect.
-- One statement per ";" at the end of a line.
CREATE DATABASE IF NOT EXISTS quendal;
CREATE SCHEMA IF NOT EXISTS quendal.analytics;

CREATE OR REPLACE TABLE quendal.analytics.dog_breeds (
    breed_id NUMBER(38,0) NOT NULL,
    breed_name VARCHAR(100),
    origin_country VARCHAR(100),
    size_category VARCHAR(10),
    breed_group VARCHAR(50),
    avg_life_expectancy_years FLOAT,
    is_hypoallergenic BOOLEAN,
    recognized_on DATE
);

INSERT INTO quendal.analytics.dog_breeds VALUES
    (1, 'Labrador Retriever', 'Canada', 'Large', 'Sporting', 12.0, FALSE, '1917-01-01'),
    (2, 'German Shepherd', 'Germany', 'Large', 'Herding', 11.0, FALSE, '1908-01-01'),
    (3, 'Golden Retriever', 'United Kingdom', 'Large', 'Sporting', 11.5, FALSE, '1925-01-01'),
    (4, 'French Bulldog', 'France', 'Small', 'Non-Sporting', 11.0, FALSE, '1898-01-01'),
    (5, 'Beagle', 'United Kingdom', 'Medium', 'Hound', 13.5, FALSE, '1885-01-01'),
    (6, 'Poodle', 'France', 'Medium', 'Non-Sporting', 13.0, TRUE, '1887-01-01'),
    (7, 'Dachshund', 'Germany', 'Small', 'Hound', 13.5, FALSE, '1885-01-01'),
    (8, 'Siberian Husky', 'Russia', 'Medium', 'Working', 13.0, FALSE, '1930-01-01'),
    (9, 'Shiba Inu', 'Japan', 'Small', 'Non-Sporting', 14.0, FALSE, '1992-01-01'),
    (10, 'Bernese Mountain Dog', 'Switzerland', 'Large', 'Working', 8.0, FALSE, '1937-01-01'),
    (11, 'Chihuahua', 'Mexico', 'Small', 'Toy', 15.0, FALSE, '1904-01-01'),
    (12, 'Great Dane', 'Germany', 'Giant', 'Working', 8.5, FALSE, '1887-01-01'),
    (13, 'Portuguese Water Dog', 'Portugal', 'Medium', 'Working', 12.5, TRUE, '1983-01-01');

CREATE OR REPLACE TABLE quendal.analytics.customers (
    customer_id NUMBER(38,0) NOT NULL,
    first_name VARCHAR(100),
    last_name VARCHAR(100),
    email VARCHAR(320),
    loyalty_tier VARCHAR(10),
    referred_by_customer_id NUMBER(38,0),
    signed_up_at TIMESTAMP_NTZ,
    is_active BOOLEAN
);

INSERT INTO quendal.analytics.customers VALUES
    (1, 'Ada', 'Lovelace', 'ada@example.com', 'Gold', NULL, '2022-01-10 09:15:00', TRUE),
    (2, 'Brian', 'Kim', 'brian.kim@example.com', 'Silver', 1, '2022-03-02 18:40:00', TRUE),
    (3, 'Chiara', 'Rossi', 'chiara@example.com', 'Bronze', 1, '2022-06-21 12:05:00', TRUE),
    (4, 'Dmitri', 'Ivanov', 'dmitri@example.com', 'Gold', 2, '2023-01-15 08:30:00', TRUE),
    (5, 'Emma', 'Schulz', 'emma.schulz@example.com', 'Bronze', NULL, '2023-04-09 20:10:00', TRUE),
    (6, 'Farah', 'Haddad', 'farah@example.com', 'Silver', 5, '2023-07-30 14:45:00', TRUE),
    (7, 'Gustavo', 'Lima', 'gustavo@example.com', 'Bronze', 3, '2023-11-11 11:11:00', TRUE),
    (8, 'Hana', 'Sato', 'hana.sato@example.com', 'Gold', NULL, '2024-02-01 07:55:00', FALSE);

CREATE OR REPLACE TABLE quendal.analytics.pet_details (
    pet_id NUMBER(38,0) NOT NULL,
    pet_name VARCHAR(100),
    breed_id NUMBER(38,0),
    owner_customer_id NUMBER(38,0),
    birth_date DATE,
    weight_kg FLOAT,
    is_vaccinated BOOLEAN,
    registered_at TIMESTAMP_NTZ
);

INSERT INTO quendal.analytics.pet_details VALUES
    (1, 'Biscuit', 1, 1, '2019-05-14', 31.5, TRUE, '2022-01-12 10:00:00'),
    (2, 'Luna', 2, 2, '2020-08-02', 29.0, TRUE, '2022-03-05 16:20:00'),
    (3, 'Max', 1, 3, '2018-11-23', 34.2, FALSE, '2022-06-25 09:45:00'),
    (4, 'Coco', 4, 4, '2021-02-17', 11.8, TRUE, '2023-01-20 13:30:00'),
    (5, 'Rocky', 3, 4, '2017-07-09', 32.1, TRUE, '2023-01-20 13:35:00'),
    (6, 'Daisy', 5, 5, '2020-03-30', 10.4, TRUE, '2023-04-12 17:00:00'),
    (7, 'Milo', 6, 6, '2019-12-01', 22.7, TRUE, '2023-08-02 10:10:00'),
    (8, 'Bella', 1, 6, '2022-04-18', 27.9, FALSE, '2023-08-02 10:15:00'),
    (9, 'Teddy', 7, 7, '2021-09-05', 8.6, TRUE, '2023-11-15 15:00:00'),
    (10, 'Nala', 8, 8, '2020-06-27', 21.3, TRUE, '2024-02-03 08:20:00'),
    (11, 'Kobe', 9, 2, '2022-01-08', 9.9, TRUE, '2024-03-01 12:00:00'),
    (12, 'Ruby', 2, 1, '2023-03-15', 24.4, FALSE, '2024-04-10 09:00:00'),
    (13, 'Oscar', 11, 3, '2021-10-31', 2.6, TRUE, '2024-05-06 19:30:00');

CREATE OR REPLACE TABLE quendal.analytics.product_categories (
    category_id NUMBER(38,0) NOT NULL,
    category_name VARCHAR(100),
    description VARCHAR
);

INSERT INTO quendal.analytics.product_categories VALUES
    (1, 'Electronics', 'Gadgets, chargers and smart devices'),
    (2, 'Clothing', 'Jackets, sweaters and other apparel'),
    (3, 'Pet Supplies', 'Food, harnesses and toys for pets'),
    (4, 'Books', 'Guides and handbooks');

CREATE OR REPLACE TABLE quendal.analytics.products (
    product_id NUMBER(38,0) NOT NULL,
    product_name VARCHAR(200),
    category_id NUMBER(38,0),
    unit_price NUMBER(10,2),
    launched_on DATE,
    is_discontinued BOOLEAN
);

INSERT INTO quendal.analytics.products VALUES
    (1, 'Wireless Headphones', 1, 89.00, '2022-09-01', FALSE),
    (2, 'Smart Pet Camera', 1, 129.00, '2023-02-15', FALSE),
    (3, 'USB-C Charger', 1, 19.99, '2021-05-10', FALSE),
    (4, 'Rain Jacket', 2, 74.50, '2022-10-01', FALSE),
    (5, 'Wool Sweater', 2, 59.00, '2021-11-20', TRUE),
    (6, 'Dog Harness', 3, 24.99, '2020-04-01', FALSE),
    (7, 'Grain-Free Kibble 10kg', 3, 49.99, '2021-01-15', FALSE),
    (8, 'Training Your Puppy', 4, 15.00, '2019-06-30', FALSE);

CREATE OR REPLACE TABLE quendal.analytics.orders (
    order_id NUMBER(38,0) NOT NULL,
    customer_id NUMBER(38,0),
    ordered_at TIMESTAMP_NTZ,
    status VARCHAR(20),
    total_amount NUMBER(12,2)
);

INSERT INTO quendal.analytics.orders VALUES
    (101, 1, '2024-01-05 10:12:00', 'DELIVERED', 113.99),
    (102, 1, '2024-02-11 19:03:00', 'DELIVERED', 118.00),
    (103, 2, '2024-02-14 08:47:00', 'DELIVERED', 89.97),
    (104, 3, '2024-03-01 13:25:00', 'SHIPPED', 99.98),
    (105, 4, '2024-03-09 16:00:00', 'DELIVERED', 129.00),
    (106, 5, '2024-03-15 21:30:00', 'CANCELLED', 74.50),
    (107, 6, '2024-04-02 11:18:00', 'DELIVERED', 163.50),
    (108, 2, '2024-04-20 09:05:00', 'DELIVERED', 24.99),
    (109, 7, '2024-05-01 17:42:00', 'PLACED', 15.00),
    (110, 8, '2024-05-03 12:00:00', 'DELIVERED', 148.99);

CREATE OR REPLACE TABLE quendal.analytics.order_lines (
    order_id NUMBER(38,0) NOT NULL,
    line_number NUMBER(38,0) NOT NULL,
    product_id NUMBER(38,0),
    quantity NUMBER(38,0),
    unit_price NUMBER(10,2)
);

INSERT INTO quendal.analytics.order_lines VALUES
    (101, 1, 1, 1, 89.00),
    (101, 2, 6, 1, 24.99),
    (102, 1, 5, 2, 59.00),
    (103, 1, 3, 2, 19.99),
    (103, 2, 7, 1, 49.99),
    (104, 1, 7, 2, 49.99),
    (105, 1, 2, 1, 129.00),
    (106, 1, 4, 1, 74.50),
    (107, 1, 1, 1, 89.00),
    (107, 2, 4, 1, 74.50),
    (108, 1, 6, 1, 24.99),
    (109, 1, 8, 1, 15.00),
    (110, 1, 2, 1, 129.00),
    (110, 2, 3, 1, 19.99);
